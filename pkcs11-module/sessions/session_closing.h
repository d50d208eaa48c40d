#pragma once

// What the slot table asks of the sessions when tokens go: it frees slots
// and their tokens, and the sessions on them must be closed first. Defined
// with the sessions (sessions.cpp).
namespace kamvo {

// Walk the whole list under the session-list lock, taking each session's
// slot lock; failures are ignored, and a session that could not be closed
// is freed all the same, with the table's memory (C_Finalize's).
void closeAllSessionRecords();
// Closes the sessions whose slot is gone or holds no token any more.
void closeSessionsWithoutToken();

}  // namespace kamvo
