#pragma once

#include <PCSC/winscard.h>

#include <atomic>

// The PC/SC functions the module calls, reached through one table so that
// the module's tests can put a card of their own behind them: the module
// calls the system's pcsc-lite unless a table has been installed in its
// place, which only test programs do (pkcs11-module/testing/pcsc_seam.h).
namespace kamvo {

struct PcscApi {
    LONG (*establishContext)(DWORD scope, LPCVOID, LPCVOID, LPSCARDCONTEXT context);
    LONG (*releaseContext)(SCARDCONTEXT context);
    LONG (*cancel)(SCARDCONTEXT context);
    LONG (*listReaders)(SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD length);
    LONG (*freeMemory)(SCARDCONTEXT context, LPCVOID memory);
    LONG(*connect)
    (SCARDCONTEXT context, LPCSTR reader, DWORD shareMode, DWORD protocols, LPSCARDHANDLE card,
     LPDWORD activeProtocol);
    LONG(*reconnect)
    (SCARDHANDLE card, DWORD shareMode, DWORD protocols, DWORD initialization,
     LPDWORD activeProtocol);
    LONG (*disconnect)(SCARDHANDLE card, DWORD disposition);
    LONG (*beginTransaction)(SCARDHANDLE card);
    LONG (*endTransaction)(SCARDHANDLE card, DWORD disposition);
    LONG(*transmit)
    (SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, LPCBYTE send, DWORD sendLength,
     SCARD_IO_REQUEST* receivePci, LPBYTE receive, LPDWORD receiveLength);
    LONG(*getStatusChange)
    (SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* states, DWORD count);
    LONG (*getAttrib)(SCARDHANDLE card, DWORD attribute, LPBYTE value, LPDWORD length);
};

// The table the module calls: the installed one, else the system's.
const PcscApi& pcsc();
// The system's pcsc-lite.
const PcscApi& systemPcsc();

namespace detail {

// The table pcsc() answers in place of the system's; null while none is
// installed.
std::atomic<const PcscApi*>& installedPcscApi();

}  // namespace detail

}  // namespace kamvo
