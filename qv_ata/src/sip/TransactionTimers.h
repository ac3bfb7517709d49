// Per-stack transaction timers on top of libosip2's four transaction machines.
//
// libosip2 compiles T1, T2 and T4 in (500, 4000, 5000 ms). Each account's
// stack runs with its own T1 and T2 instead: right after
// osip_transaction_init the stack's transaction code calls apply(), which
// writes the timer lengths below into the transaction's context and re-arms
// the timers the library started at creation (A, B, F):
//
//   machine  timer                         unreliable        reliable (TCP, TLS, SCTP)
//   ICT      A  INVITE retransmission      T1, doubles       not used
//   ICT      B  transaction time-out       64*T1             64*T1
//   ICT      D  absorb final responses     max(64*T1, 32 s)  0
//   NICT     E  request retransmission     T1 (see below)    not used
//   NICT     F  transaction time-out       64*T1             64*T1
//   NICT     K  absorb responses           T4                0
//   IST      G  final response retransm.   T1, doubles to 4 s  not used
//   IST      H  wait for ACK               64*T1             64*T1
//   IST      I  absorb ACKs                T4                0
//   NIST     J  absorb requests            64*T1             0
//
// The transport is that of the request's top Via. Timer E follows T2 only
// with the help of three NICT callbacks, which the stack forwards here:
//   OSIP_NICT_<method>_SENT       requestSent()         records E's first deadline
//   (REGISTER ... UNKNOWN_REQUEST)
//   OSIP_NICT_REQUEST_SENT_AGAIN  requestSentAgain()    E := min(2E, T2) in Trying,
//                                                       T2 in Proceeding, with the
//                                                       stack's T2 of that moment
//   OSIP_NICT_STATUS_1XX_RECEIVED provisionalReceived() undoes the library's re-arm
//                                                       at now + 4 s, so the interval
//                                                       becomes T2 from the next firing
// and Timer A counts from the INVITE's first transmission (the library arms
// it at creation, and a stack thread held up before the first send would
// shorten the first interval by as much):
//   OSIP_ICT_INVITE_SENT          requestSent()         A := now + its length
// Deadlines are absolute times on libosip2's own monotonic clock
// (osip_gettimeofday); a deadline taken from gettimeofday() would silently
// disable the timer.
//
// One object per transaction (it keeps E's last length and deadline). Used on
// the stack thread only.
#pragma once

#include "OsipInclude.h"

class TransactionTimers {
public:
    static const int T1_DEFAULT = 500;
    static const int T2_DEFAULT = 4000;
    static const int T4_DEFAULT = 5000;

    // Values of 0 or below take the defaults.
    TransactionTimers(int t1, int t2, int t4 = T4_DEFAULT);

    // Writes the table into a new transaction. False without a transaction or
    // without a transport in its top Via (libosip2 makes no transaction then).
    bool apply(osip_transaction_t* transaction);
    // NICT callbacks, and the ICT's first send; nothing for other machines
    // and reliable transports.
    void requestSent(osip_transaction_t* transaction);
    // currentT2: the stack's T2 when E fires (it may have changed since the
    // transaction began); 0 or below keeps the T2 known so far.
    void requestSentAgain(osip_transaction_t* transaction, int currentT2);
    void provisionalReceived(osip_transaction_t* transaction);

    int getT1() const { return t1; }
    // T2 as last taken (at creation, then at each firing of Timer E).
    int getT2() const { return t2; }
    int getT4() const { return t4; }
    // Timer E's length as last set here (0 before apply on a NICT).
    int getTimerE() const { return eLength; }

    // TCP, TLS or SCTP in the top Via (without case).
    static bool isReliable(osip_transaction_t const* transaction);
    // deadline := now on libosip2's clock + ms.
    static void setDeadline(struct timeval* deadline, int ms);

private:
    bool isUnreliableNict(osip_transaction_t const* transaction) const;
    static bool isUnreliableIct(osip_transaction_t const* transaction);

    int t1;
    int t2;
    int t4;
    int eLength;
    struct timeval eDeadline; // tv_sec -1 while not known
};
