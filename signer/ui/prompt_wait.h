#pragma once

// What the thread that shows a prompt holds for the sake of others (the
// crypto commands' lane): let go while the prompt waits for the user, so that
// the requests of other sites are answered meanwhile, and taken back before
// anything acts on the user's answer. The prompt flows do both; the command
// that asks for a secret says what it holds by a scope around its work.
class PromptWaitHold {
public:
    virtual ~PromptWaitHold() = default;
    // The prompt stands and waits for the user. False when the hold must
    // be kept: the prompt then waits holding it, and whoever runs the
    // request is not told of the wait, so it lets nobody by meanwhile.
    virtual bool letGo() = 0;
    // The user answered, or the prompt ended: the caller goes on with its
    // work. Called once after each letGo.
    virtual void takeBack() = 0;
};

// Makes hold the calling thread's for as long as the scope lives; scopes
// nest and the inner one wins.
class PromptWaitScope {
public:
    explicit PromptWaitScope(PromptWaitHold& hold);
    ~PromptWaitScope();
    PromptWaitScope(const PromptWaitScope&) = delete;
    PromptWaitScope& operator=(const PromptWaitScope&) = delete;

private:
    PromptWaitHold* previous_;
};

// The wait of one prompt: lets the thread's hold go when it begins, takes it
// back when the user answers (answered) and lets it go again when the answer
// is refused and the prompt stands on (unanswered); the hold is the
// thread's again when the wait ends, however it ends.
class PromptWaiting {
public:
    PromptWaiting();
    ~PromptWaiting();
    PromptWaiting(const PromptWaiting&) = delete;
    PromptWaiting& operator=(const PromptWaiting&) = delete;

    void answered();
    void unanswered();
    // The hold was kept while the prompt waits (nobody was told of the
    // wait).
    bool keepsHold() const noexcept { return away_ && !told_; }

private:
    PromptWaitHold* hold_;
    bool away_ = false;
    // Whoever runs the request was told of the wait.
    bool told_ = false;
};
