/*
 * Replaces the timer lengths and deadlines libosip2 keeps in a transaction's context with ones
 * derived from this object's T1, T2 and T4. apply() comes first and picks the values by machine
 * and transport. After that the callbacks steer Timer E of an unreliable NICT: requestSent() and
 * requestSentAgain() save its length and deadline in eLength and eDeadline, and
 * provisionalReceived() writes that saved pair back. For an unreliable ICT, only requestSent()
 * acts, on Timer A.
 */
#include "TransactionTimers.h"

#include <algorithm>
#include <strings.h>

namespace {

void addMilliseconds(struct timeval* tv, long ms)
{
    // Summing in microseconds lets a negative ms borrow from the seconds: 10 s 200000 us with -500
    // ms gives 9700000, so 9 s 700000 us. The microseconds stay in range as long as the total is
    // not negative.
    long long usec = static_cast<long long>(tv->tv_sec) * 1000000 + tv->tv_usec + ms * 1000LL;
    tv->tv_sec = static_cast<time_t>(usec / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(usec % 1000000);
}

} // namespace

TransactionTimers::TransactionTimers(int one, int two, int four)
    : t1(one > 0 ? one : T1_DEFAULT),
      t2(two > 0 ? two : T2_DEFAULT),
      t4(four > 0 ? four : T4_DEFAULT),
      eLength(0)
{
    // Until requestSent() records a deadline, provisionalReceived() sees this -1 and leaves the
    // library's timer alone.
    eDeadline.tv_sec = -1;
    eDeadline.tv_usec = -1;
}

bool TransactionTimers::isReliable(osip_transaction_t const* tr)
{
    if (tr == nullptr || tr->topvia == nullptr || tr->topvia->protocol == nullptr)
        return false;
    char const* p = tr->topvia->protocol;
    return strcasecmp(p, "TCP") == 0 || strcasecmp(p, "TLS") == 0 || strcasecmp(p, "SCTP") == 0;
}

void TransactionTimers::setDeadline(struct timeval* deadline, int ms)
{
    osip_gettimeofday(deadline, nullptr);
    add_gettimeofday(deadline, ms);
}

bool TransactionTimers::apply(osip_transaction_t* tr)
{
    if (tr == nullptr || tr->topvia == nullptr || tr->topvia->protocol == nullptr)
        return false;
    bool reliable = isReliable(tr);
    int timeout = 64 * t1;
    switch (tr->ctx_type) {
    case ICT: {
        osip_ict_t* ict = tr->ict_context;
        if (ict == nullptr)
            return false;
        // Over a reliable transport the library stops A after the first send.
        if (!reliable) {
            ict->timer_a_length = t1;
            setDeadline(&ict->timer_a_start, t1);
        }
        ict->timer_b_length = timeout;
        setDeadline(&ict->timer_b_start, timeout);
        // The floor matters only for a T1 below 500: 250 gives 16000 and is raised to 32000, while
        // 1000 gives 64000.
        ict->timer_d_length = reliable ? 0 : std::max(timeout, 32000);
        break;
    }
    case NICT: {
        osip_nict_t* nict = tr->nict_context;
        if (nict == nullptr)
            return false;
        // E starts with the first transmission, from this length.
        if (!reliable) {
            nict->timer_e_length = t1;
            eLength = t1;
        }
        nict->timer_f_length = timeout;
        setDeadline(&nict->timer_f_start, timeout);
        nict->timer_k_length = reliable ? 0 : t4;
        break;
    }
    case IST: {
        osip_ist_t* ist = tr->ist_context;
        if (ist == nullptr)
            return false;
        if (!reliable)
            ist->timer_g_length = t1;
        ist->timer_h_length = timeout;
        ist->timer_i_length = reliable ? 0 : t4;
        break;
    }
    case NIST: {
        osip_nist_t* nist = tr->nist_context;
        if (nist == nullptr)
            return false;
        nist->timer_j_length = reliable ? 0 : timeout;
        break;
    }
    default:
        return false;
    }
    return true;
}

bool TransactionTimers::isUnreliableNict(osip_transaction_t const* tr) const
{
    return tr != nullptr && tr->ctx_type == NICT && tr->nict_context != nullptr &&
           !isReliable(tr);
}

bool TransactionTimers::isUnreliableIct(osip_transaction_t const* tr)
{
    return tr != nullptr && tr->ctx_type == ICT && tr->ict_context != nullptr && !isReliable(tr);
}

void TransactionTimers::requestSent(osip_transaction_t* tr)
{
    if (isUnreliableIct(tr) && tr->ict_context->timer_a_length > 0) {
        // The first retransmission is one A after the INVITE went out.
        setDeadline(&tr->ict_context->timer_a_start, tr->ict_context->timer_a_length);
        return;
    }
    if (!isUnreliableNict(tr))
        return;
    // The library arms E right after this callback, at its clock's now plus
    // the length; record the same deadline.
    if (eLength <= 0)
        eLength = tr->nict_context->timer_e_length > 0 ? tr->nict_context->timer_e_length : t1;
    // Saved only as a copy for provisionalReceived(); the context's own E is not touched here.
    setDeadline(&eDeadline, eLength);
}

void TransactionTimers::requestSentAgain(osip_transaction_t* tr, int currentT2)
{
    if (!isUnreliableNict(tr))
        return;
    if (currentT2 > 0)
        t2 = currentT2;
    osip_nict_t* nict = tr->nict_context;
    // A tv_sec of -1 means E is not running, so there is no firing time to recover.
    if (nict->timer_e_start.tv_sec == -1)
        return;
    // The library has just re-armed E at firing time + its own length; keep
    // the firing time and replace the length.
    struct timeval fired = nict->timer_e_start;
    // Must run before timer_e_length is overwritten, since it takes off the length the library
    // added. With a deadline of 11.0 s and a length of 1000, the firing time is 10.0 s.
    addMilliseconds(&fired, -static_cast<long>(nict->timer_e_length));
    int previous = eLength > 0 ? eLength : t1;
    // With T1 500 and T2 4000 the intervals in Trying run 500, 1000, 2000, 4000, 4000. If T2 has
    // dropped to 2000 after an interval of 4000, the next one is 2000.
    int next = tr->state == NICT_PROCEEDING ? t2 : std::min(2 * previous, t2);
    nict->timer_e_length = next;
    nict->timer_e_start = fired;
    addMilliseconds(&nict->timer_e_start, next);
    eLength = next;
    eDeadline = nict->timer_e_start;
}

void TransactionTimers::provisionalReceived(osip_transaction_t* tr)
{
    // A stopped E stays stopped, and without a recorded deadline there is nothing to restore.
    if (!isUnreliableNict(tr) || eDeadline.tv_sec == -1 || tr->nict_context->timer_e_start.tv_sec == -1)
        return;
    tr->nict_context->timer_e_length = eLength;
    tr->nict_context->timer_e_start = eDeadline;
}
