#pragma once

// File names a page may send the file store, as the store must judge them:
// every spelling a reader takes for a refused name, and names that merely
// resemble one.
namespace file_name_cases {

inline constexpr const char* kRefused[] = {
    // Marks that read as the dot of an ending or of a hidden name.
    "x\u00B7desktop",
    "x\u2219desktop",
    "x\u22C5desktop",
    "x\u30FBdesktop",
    "x\uFF61desktop",
    "x\u3002desktop",
    "x\uFE52desktop",
    "\u00B7config/x.txt",
    "\u2219ssh/k",
    "\u22C5bashrc",
    "\u30FBprofile",
    "\uFF61local/x.txt",
    "\u3002config/x.txt",
    // Characters nobody sees, inside an ending or at a name's end.
    "x.desk\u2061top",
    "x.desk\u2062top",
    "x.desk\u2063top",
    "x.desk\u180Etop",
    "x.desk\u034Ftop",
    "x.desk\uFE0Ftop",
    "x.desk\U000E0020top",
    "x.desk\u3164top",
    "x.desk\u2800top",
    "x.desk\u115Ftop",
    "x.desk\u00ADtop",
    "x.desktop\u2800",
    "x.txt\u2063",
    "x.service\u200B",
    // A Cyrillic letter in a Latin ending.
    "x.desktоp",
    "x.sо",
    "x.jnlр",
    // Endings a desktop, a service manager, an interpreter or the loader
    // acts on.
    "x.kdelnk",
    "x.service",
    "x.timer",
    "x.socket",
    "x.mount",
    "x.jnlp",
    "x.so.1",
    "libx.so.1.2.3",
    "x.SO.1",
    "x.appimage",
    "x.js",
    "x.csh",
    "x.py",
    "sub/x.desktop",
};

inline constexpr const char* kWritten[] = {
    "report.txt",      "data.csv",   "doc.xml",  "answer.json",          "sign.p7s",
    "sign.sig",        "page.html",  "notes.md", "Договор «Аренда».pdf", "x.so.txt",
    "v1.2.3.zip",      "x.desk top", "x.pth",    "environment.d.txt",    "cert.cer",
    "Отчёт · май.pdf",
};

// Names on disk that look like one another's spelling, each with the one
// spelling a page lists, reads, deletes and saves it by: a byte that is no
// UTF-8 and a "%" that would read as an escape are escaped, any other "%"
// is not.
struct Spelling {
    const char* onDisk;
    const char* spelled;
};
inline constexpr Spelling kSpellings[] = {
    {"caf\xE9.txt", "caf%E9.txt"}, {"caf%E9.txt", "caf%25E9.txt"}, {"100%.txt", "100%.txt"},
    {"%FF\xFF", "%25FF%FF"},       {"\xFF%FF", "%FF%25FF"},        {"a%20b.txt", "a%20b.txt"},
};

}  // namespace file_name_cases
