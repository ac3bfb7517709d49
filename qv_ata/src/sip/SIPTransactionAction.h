// An action a transaction runs on a response (the stack's response callbacks
// run the 2xx or 4xx action of the transaction). The transaction owns the
// action it is given and deletes it with itself or when a new action of the
// same kind replaces it. The action keeps the transaction it was made for
// without taking a use count: it never outlives it.
#pragma once

class SIPTransaction;

class SIPTransactionAction {
public:
    explicit SIPTransactionAction(SIPTransaction* transaction);
    virtual ~SIPTransactionAction();
    SIPTransactionAction(const SIPTransactionAction&) = delete;
    SIPTransactionAction& operator=(const SIPTransactionAction&) = delete;

    // Runs on the stack thread; whatever it returns is not used.
    virtual int action() = 0;

    SIPTransaction* getTransaction() const { return transaction; }

protected:
    SIPTransaction* transaction;
};
