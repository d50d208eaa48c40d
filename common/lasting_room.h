#pragma once

// Whether one more window that outlives its request (the certificate window)
// may open for a server. Two refusals, told apart because the page can mend
// only the first: the server keeps as many such windows as it may (its own,
// which it can ask the user to close), or such windows of other servers fill
// their share of the desktop.
enum class LastingRoom { kFree, kServerFull, kDesktopShareFull };
