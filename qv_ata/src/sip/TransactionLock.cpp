/*
 * Calls lock() and unlock() on the transaction, which must not be null.
 */
#include "TransactionLock.h"

#include "SIPTransaction.h"

TransactionLock::TransactionLock(SIPTransaction* transaction_) : transaction(transaction_)
{
    transaction->lock();
}

TransactionLock::~TransactionLock()
{
    transaction->unlock();
}
