// Scoped holder of a transaction's use count: the constructor takes one
// (SIPTransaction::lock), the destructor gives it back. It keeps the stack's
// collection from deleting the transaction; it excludes nothing.
//
//   {
//       TransactionLock hold(transaction);
//       ... use transaction outside the stack lock ...
//   }
#pragma once

class SIPTransaction;

class TransactionLock {
public:
    explicit TransactionLock(SIPTransaction* transaction);
    ~TransactionLock();
    TransactionLock(const TransactionLock&) = delete;
    TransactionLock& operator=(const TransactionLock&) = delete;

private:
    SIPTransaction* transaction;
};
