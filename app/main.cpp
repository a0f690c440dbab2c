#include "app/app.h"

int main(int argc, char** argv) {
    orvane::app::VOzezoro_ZEApp app;
    return app.InitInstance(argc, argv);
}
