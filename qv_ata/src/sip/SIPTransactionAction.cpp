/*
 * Keeps the given transaction pointer; destroying the action leaves that transaction untouched.
 */
#include "SIPTransactionAction.h"

SIPTransactionAction::SIPTransactionAction(SIPTransaction* transaction_) : transaction(transaction_) {}

SIPTransactionAction::~SIPTransactionAction() = default;
