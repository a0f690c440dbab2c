#include "supply/transaction.h"

#include "supply/interrupt.h"

#include <poll.h>

namespace orvane::supply {
namespace {

constexpr int kReadChunk = 1024;

} // namespace

Transactor::Transactor(SupplyLine& line, std::chrono::milliseconds timeout,
                       std::chrono::nanoseconds quiet)
    : m_line(line), m_timeout(timeout), m_quiet(quiet) {}

Transactor::Wait Transactor::WaitReadable(Clock::time_point until) {
    return WaitFor(POLLIN, until);
}

Transactor::Wait Transactor::WaitFor(short events, Clock::time_point until) {
    for (;;) {
        const auto left = until - Clock::now();
        if (left <= Clock::duration::zero()) {
            return Wait::Timeout;
        }
        const int revents = WaitForFd(m_line.Fd(), events, left, m_interruptible);
        if (revents < 0) {
            if (m_interruptible && Interrupted()) {
                return Wait::Interrupted;
            }
            continue;
        }
        if (revents == 0) {
            continue; // the loop head decides whether time is up
        }
        if ((revents & events) != 0) {
            return Wait::Ready;
        }
        if ((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            return Wait::Lost;
        }
    }
}

bool Transactor::ReadAvailable(std::vector<std::uint8_t>& into, Exchange& result) {
    std::uint8_t buffer[kReadChunk];
    // A network peer can keep every read full: stop at the answer's bound, so the caller's
    // bound and deadline are looked at before more is taken.
    for (std::size_t taken = 0; taken < kMaxTextAnswer;) {
        int count = 0;
        const SerialOutcome outcome = m_line.Read(buffer, kReadChunk, count);
        if (outcome == SerialOutcome::Ok) {
            if (m_trace) {
                m_trace(TraceDirection::Received, {buffer, static_cast<std::size_t>(count)});
            }
            into.insert(into.end(), buffer, buffer + count);
            taken += static_cast<std::size_t>(count);
            // A short read took all the driver had; asking again would only say so.
            if (count < kReadChunk) {
                return true;
            }
            continue;
        }
        if (outcome == SerialOutcome::Retry) {
            return true;
        }
        result.status = ExchangeStatus::Lost;
        result.failure = outcome;
        return false;
    }
    return true;
}

bool Transactor::Settle(Exchange& result, bool forAnswer) {
    std::vector<std::uint8_t> stale;
    if (!ReadAvailable(stale, result)) {
        return false;
    }
    if (!stale.empty()) {
        m_owedUntil.reset(); // the late answer has begun: what is left is to let it end
    }
    // A command has no answer that a late one could be taken for: it never waits for one,
    // so that OUT0 goes out at once after a query that timed out.
    const auto owed = [this, forAnswer] { return forAnswer && m_owedUntil.has_value(); };
    if (m_settled && stale.empty() && !owed()) {
        return true;
    }
    // A line that keeps talking for the whole timeout is flooding: no answer could be told
    // apart from what it says. The silence asked for is no longer than the timeout either.
    auto limit = Clock::now() + m_timeout;
    const auto silence = std::min<std::chrono::nanoseconds>(m_quiet, m_timeout);
    for (;;) {
        const auto now = Clock::now();
        auto until = now + silence;
        if (owed()) {
            // Ends within this request's own timeout: it began after the one that ran out.
            if (now >= *m_owedUntil) {
                m_owedUntil.reset(); // quiet for a whole timeout: no answer is coming now
                return true;
            }
            until = *m_owedUntil;
        } else if (now >= limit) {
            result.status = ExchangeStatus::Flood;
            return false;
        }
        const Wait wait = WaitReadable(until);
        if (wait == Wait::Timeout) {
            if (owed()) {
                continue;
            }
            return true;
        }
        if (wait == Wait::Interrupted) {
            result.status = ExchangeStatus::Interrupted;
            return false;
        }
        if (wait == Wait::Lost || !ReadAvailable(stale, result)) {
            result.status = ExchangeStatus::Lost;
            return false;
        }
        if (m_owedUntil && !stale.empty()) {
            m_owedUntil.reset();
            limit = Clock::now() + m_timeout;
        }
        stale.clear(); // only the silence matters, not what was said
    }
}

bool Transactor::Write(std::span<const std::uint8_t> bytes, Clock::time_point until,
                       std::size_t& done, Exchange& result) {
    while (done < bytes.size()) {
        std::size_t written = 0;
        const SerialOutcome outcome = m_line.WriteSome(bytes.subspan(done), written);
        if (outcome == SerialOutcome::Ok) {
            done += written;
            continue;
        }
        if (outcome != SerialOutcome::Retry) {
            result.status = ExchangeStatus::Lost;
            result.failure = outcome == SerialOutcome::Failed ? SerialOutcome::Lost : outcome;
            return false;
        }
        if (const WriteTimeout late = m_line.WriteTimedOut(); late != WriteTimeout::None) {
            // A scpi:// line waited the whole timeout itself: for the server to take the
            // message, or for its confirmation.
            result.status = ExchangeStatus::Timeout;
            result.sent = late == WriteTimeout::Unconfirmed;
            return false;
        }
        // A device that does not read fills the driver's buffer; that wait is bounded too.
        const Wait wait = WaitFor(POLLOUT, until);
        if (wait == Wait::Ready) {
            continue;
        }
        result.sent = false;
        result.status = wait == Wait::Timeout       ? ExchangeStatus::Timeout
                        : wait == Wait::Interrupted ? ExchangeStatus::Interrupted
                                                    : ExchangeStatus::Lost;
        if (result.status == ExchangeStatus::Lost) {
            result.failure = SerialOutcome::Lost;
        }
        return false;
    }
    return true;
}

bool Transactor::Send(std::span<const std::uint8_t> request, Clock::time_point until,
                      Exchange& result) {
    // What the driver took stays there: it may hold whole commands already reported sent.
    if (m_cut) {
        const auto cancel = std::as_bytes(std::span(kCancelLine));
        const std::span<const std::uint8_t> bytes(
            reinterpret_cast<const std::uint8_t*>(cancel.data()), cancel.size());
        std::size_t done = 0;
        if (m_trace) {
            m_trace(TraceDirection::Sent, bytes);
        }
        if (!Write(bytes, until, done, result)) {
            // Still cut, whatever part of the cancel went out: a second one spoils it too.
            return false;
        }
        m_cut = false;
    }
    if (m_trace) {
        m_trace(TraceDirection::Sent, request);
    }
    std::size_t done = 0;
    if (!Write(request, until, done, result)) {
        m_cut = done > 0 && result.status != ExchangeStatus::Lost;
        return false;
    }
    return true;
}

Exchange Transactor::Run(std::span<const std::uint8_t> request, AnswerEnd end,
                         const AnswerLength& length, const AnswerShape& shape) {
    Exchange result;
    if (!Settle(result, end != AnswerEnd::None)) {
        m_settled = false;
        return result;
    }
    m_settled = false;
    if (!Send(request, Clock::now() + m_timeout, result)) {
        return result;
    }
    if (end == AnswerEnd::None) {
        m_settled = true;
        return result;
    }

    const auto deadline = Clock::now() + m_timeout;
    for (;;) {
        ShapeState state = ShapeState::Wrong;
        if (end == AnswerEnd::Quiet && shape && !result.answer.empty()) {
            state = shape(result.answer);
        }
        if (end == AnswerEnd::Length) {
            const auto total = length(result.answer);
            if (total && result.answer.size() >= *total) {
                m_settled = true;
                return result;
            }
        } else if (result.answer.size() >= kMaxTextAnswer) {
            result.status = ExchangeStatus::Flood;
            return result;
        } else if (state == ShapeState::Whole) {
            m_settled = true;
            return result;
        }
        // A text answer, once begun, ends at the first pause, unless it is a reading on its
        // way to its shape; everything else runs to the deadline. The pause that ends an
        // answer may reach past the deadline; bytes that still come after it may not.
        const bool endsAtPause = end == AnswerEnd::Quiet && !result.answer.empty() &&
                                 !(shape && state == ShapeState::Partial);
        if (endsAtPause && Clock::now() >= deadline) {
            result.status = ExchangeStatus::Timeout;
            return result;
        }
        const Wait wait = WaitReadable(endsAtPause ? Clock::now() + m_quiet : deadline);
        if (wait == Wait::Timeout) {
            if (endsAtPause) {
                m_settled = true;
                return result;
            }
            result.status = ExchangeStatus::Timeout;
            Owe();
            return result;
        }
        if (wait == Wait::Interrupted) {
            result.status = ExchangeStatus::Interrupted;
            Owe();
            return result;
        }
        if (wait == Wait::Lost || !ReadAvailable(result.answer, result)) {
            result.status = ExchangeStatus::Lost;
            if (result.failure == SerialOutcome::Ok) {
                // A hang-up seen by poll: read once more for the reason it gives.
                std::vector<std::uint8_t> rest;
                Exchange probe;
                ReadAvailable(rest, probe);
                result.answer.insert(result.answer.end(), rest.begin(), rest.end());
                result.failure =
                    probe.failure == SerialOutcome::Ok ? SerialOutcome::Lost : probe.failure;
            }
            return result;
        }
    }
}

} // namespace orvane::supply
