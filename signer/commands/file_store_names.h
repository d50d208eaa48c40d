#pragma once

#include <string>
#include <string_view>

// How the file store reads the names a page gives it and how it shows them to
// the user. A name is judged as the user would read it: letter case does not
// count, and characters that only look like dots, that are invisible, or that
// turn the text around are taken for what they look like or refused.
namespace file_store_names {

// The text with every bidirectional control character (the embeddings,
// overrides, isolates and marks that reorder what follows them) replaced by
// U+FFFD, so that it reads in the order its characters are stored and cannot
// turn the text around it. Other characters, and bytes that are no UTF-8, are
// kept.
std::string withBidiControlsNeutralised(std::string_view text);

// The name as the rules compare it: invisible characters (zero-width spaces
// and joiners, the byte-order mark) left out, the dot look-alikes (one dot
// leader, small and fullwidth full stop, two dot leader, ellipsis) and the
// fullwidth forms of the ASCII characters taken as their ASCII look, ASCII
// letters in lower case.
std::string comparable(std::string_view name);

// True when one part of a path (a folder's or a file's own name) must not be
// used: empty, a hidden name (beginning with a dot, "." and ".." included),
// ending in a dot or a blank, or holding a control character; judged on
// comparable().
bool isRefusedPart(std::string_view part);

}  // namespace file_store_names
