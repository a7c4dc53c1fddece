#pragma once

#include <PCSC/winscard.h>

#include <string>

// The PC/SC calls the module makes, behind one table so that a test can put its own
// service in front of the readers (a service that is down, a list that fails or grows).
// The default table calls pcsc-lite.
struct PcscFunctions {
  LONG (*EstablishContext)(DWORD scope, LPCVOID reserved1, LPCVOID reserved2, LPSCARDCONTEXT context);
  LONG (*ReleaseContext)(SCARDCONTEXT context);
  LONG (*ListReaders)(SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD readersLen);
  LONG (*Connect)(SCARDCONTEXT context, LPCSTR reader, DWORD shareMode, DWORD preferredProtocols,
                  LPSCARDHANDLE card, LPDWORD activeProtocol);
  LONG (*Reconnect)(SCARDHANDLE card, DWORD shareMode, DWORD preferredProtocols, DWORD initialization,
                    LPDWORD activeProtocol);
  LONG (*Disconnect)(SCARDHANDLE card, DWORD disposition);
  LONG (*BeginTransaction)(SCARDHANDLE card);
  LONG (*EndTransaction)(SCARDHANDLE card, DWORD disposition);
  LONG (*Transmit)(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, LPCBYTE sendBuffer, DWORD sendLength,
                   SCARD_IO_REQUEST* receivePci, LPBYTE receiveBuffer, LPDWORD receiveLength);
  LONG (*Status)(SCARDHANDLE card, LPSTR readerNames, LPDWORD readerLen, LPDWORD state, LPDWORD protocol,
                 LPBYTE atr, LPDWORD atrLen);
  // May be null in a test's table: readers then count as holding their card.
  LONG (*GetStatusChange)(SCARDCONTEXT context, DWORD timeoutMs, SCARD_READERSTATE* states, DWORD count);
  // Ends another thread's GetStatusChange on the context; may be null in a test's table.
  LONG (*Cancel)(SCARDCONTEXT context);
};

// The table every PC/SC user of the module calls through.
const PcscFunctions& Pcsc();
// Replaces the table for the whole process; null restores pcsc-lite. The table must
// outlive its use.
void SetPcscFunctions(const PcscFunctions* table);
// The pcsc-lite table itself.
const PcscFunctions& SystemPcscFunctions();
// Where pcsc-lite's clients find the service's socket: the place PCSCLITE_CSOCK_NAME
// names, as the library reads it, else the fixed one.
std::string PcscServiceSocket();
