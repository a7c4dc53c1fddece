#pragma once

#include <PCSC/winscard.h>
#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tokens/MassStorageTunnel.h"
#include "tokens/card/CToken5815.h"

struct FormatTokenParams;
struct QmfsHeader;

// The concrete driver of the first token family: the family's command set over a
// transport, the token transaction, the card signature and formatting.
//
// Two transports, chosen at construction: a PC/SC reader (the reader's card transaction
// is the token lock) or the USB mass-storage tunnel (the token's named mutex is the
// lock; the token's name is the device's location id). Every PC/SC call goes through the
// process's PC/SC function table and every USB call through the process's USB backend,
// so a test can stand in for the service or the bus.
class CToken5815Auto : public CToken5815 {
 public:
  // The room for one command and the zero bytes that some readers need behind it.
  static constexpr size_t kSendAreaSize = 5120;
  static constexpr size_t kMaxCommandLength = kSendAreaSize - 10;
  // How often one exchange may start over after the card was reset or pulled out.
  static constexpr int kMaxRestarts = 3;
  // The answer room of the signing commands.
  static constexpr size_t kSignAnswerSize = 300;
  // Key positions the card has references for (01 to 09).
  static constexpr uint8_t kMaxContainers = 9;

  CToken5815Auto(TokenSlot* slot, const std::string& name, bool firstProcess, bool useUsb);
  ~CToken5815Auto() override;

  // --- Device and transaction ---------------------------------------------------------
  CK_RV OpenDevice() override;
  CK_RV CloseDevice() override;
  CK_RV BeginTransaction() override;
  CK_RV EndTransaction() override;
  // Over PC/SC the card transaction begins at the call's first exchange: taking it costs
  // two round trips to the PC/SC service, and a call that never reaches the card needs
  // no protection from the reader's other users.
  CK_RV BeginSlotTransaction() override;
  CK_RV EndSlotTransaction() override;
  // The card's whole answer (data and status word). The pseudo command "WRST" is answered
  // with the answer to reset, cut to the caller's room: over PC/SC the reader's, over USB
  // the token's own (without the 90 00 it ends with).
  CK_RV Transmit(const unsigned char* command, unsigned long commandLen, unsigned char* answer,
                 unsigned long* answerLen, unsigned long timeoutMs) override;

  // --- Signature ----------------------------------------------------------------------
  // RSA: PKCS#1 v1.5 on the card. isMessage true: data is the message, hashed with the
  // mechanism's own hash; false: data is the bare hash (or its whole DigestInfo) of a
  // hash-and-sign mechanism, or the content of CKM_RSA_PKCS, or the raw block of
  // CKM_RSA_X_509. SM2: data is hashed with SM3 and the hash signed on the card.
  // Without an output buffer the signature still runs and its length is reported.
  CK_RV Sign(CK_MECHANISM* mechanism, unsigned long keyIndex, unsigned long modulusSize,
             const unsigned char* data, unsigned long len, unsigned char* out, unsigned long* outLen,
             bool isMessage) override;
  // Signs a 32-byte hash with the SM2 key of the position: r || s as the card answers.
  virtual CK_RV Sm2SignHash(unsigned long keyIndex, const unsigned char* hash, unsigned long hashLen,
                            unsigned char* out, unsigned long* outLen);
  // This family does not verify on the card.
  CK_RV VerifySignature(unsigned long keyIndex, const unsigned char* data, unsigned long len,
                        const unsigned char* signature, unsigned long signatureLen) override;

  // --- Formatting -----------------------------------------------------------------------
  // Re-creates the file system from the parameter block; every parameter is checked
  // before the card is touched. A store type of 0 becomes 0x20001 in the block.
  CK_RV FormatToken(FormatTokenParams* params, QmfsHeader* header, int customerCode) override;
  CK_RV EraseFileSystem(const unsigned char* auth, unsigned long len) override;
  // Erases the master file whatever the card's state; resetCustomerCode writes FF FF FF FF
  // as the customer code afterwards.
  CK_RV EraseMasterFile(bool resetCustomerCode);
  CK_RV SetCustomerCode(const unsigned char code[4]);

  // --- Card cipher engines ----------------------------------------------------------------
  CK_RV ProbeSsf33() override;
  CK_RV ProbeScb2() override;

  // --- USB mass-storage tunnel -------------------------------------------------------------
  // Finds the device named by the token's location id (the maker's vendor id, product
  // 0x0703) and opens it (MassStorageTunnel::Open). 0, or CKR_DEVICE_ERROR.
  CK_RV OpenUsbDevice();
  // Frees the held device for this process (MassStorageTunnel::ReEnumerate).
  CK_RV ReEnumerateDevice();

  // The channel layer of the USB exchange. This family's tokens have no session channel
  // (the channel flag is always false), so a command and an answer pass it unchanged;
  // false, with nothing written, only when the output's room (*outLen) cannot hold them.
  bool WrapCommand(const unsigned char* command, unsigned long len, unsigned char* out, unsigned long* outLen) const;
  bool UnwrapResponse(const unsigned char* answer, unsigned long len, unsigned char* out,
                      unsigned long* outLen) const;
  bool ChannelOn() const { return channelOn_; }

  bool HasLostDevice() const override { return lost_; }
  bool GetOpenedSerial(unsigned char out[8]) const override;

  bool UsesUsb() const { return useUsb_; }
  bool HasUsbDevice() const { return tunnel_.IsOpen(); }
  bool IsConnected() const { return card_ != 0; }

  // How many bytes the reader is given for a command of n bytes: a command whose reader
  // message (n + 10 bytes) would end 1 to 15 bytes into a 64-byte packet is filled with
  // zeros up to 16 bytes into that packet.
  static unsigned long PaddedLength(unsigned long n);

 private:
  // (Re)connects to the reader in a fresh context; 0, CKR_GENERAL_ERROR, or
  // CKR_DEVICE_ERROR for a protocol other than T=0 and T=1. *status gets the PC/SC result.
  CK_RV ConnectReader(LONG* status = nullptr);
  CK_RV DisconnectReader();
  // Takes the card handle of a new connection; a transaction this object held on the
  // previous handle is taken again on the new one.
  void AdoptCard(SCARDHANDLE card, DWORD protocol);
  // One exchange with the reader: the command, or the answer to reset for "WRST".
  LONG ExchangeOnce(bool atrRequest, unsigned char* answer, DWORD* answerLen);
  // One command (already padded for the reader) to the card.
  LONG ExchangeCommand(const unsigned char* command, unsigned long length, unsigned char* answer, DWORD* answerLen);
  // After a reported reset: takes note of it on the handle; the card is to be checked
  // before the next command. False when the card cannot be reached (or has gone: the
  // token is then lost).
  bool AcknowledgeReset();
  // The card's serial number (the device's own, as the card reports it): the exchange's
  // result, or SCARD_F_UNKNOWN_ERROR for an answer without one.
  LONG ReadCardSerial(unsigned char out[8]);
  // The same, and a card the service reports reset is asked once more after the reset
  // was acknowledged.
  bool AskCardSerial(unsigned char out[8]);
  // Makes sure, after a reset or a new connection, that the card the handle reaches is
  // the one this object was opened on, and gives it back its selection: 0, or
  // CKR_DEVICE_REMOVED for another card (the token is then lost) or one that does not
  // tell (asked again at the next command). A card reset again before it had everything
  // back is checked again, a few times at most.
  CK_RV EnsureSameCard();
  // A reset took the login off the card: the same card is given this process's user login
  // again (the PIN digest it took before), as the card's own state then says. One it no
  // longer takes is this process's login no more: the digest goes and the slot is told.
  // The result of the exchange: anything but success is no answer of the card's.
  LONG RestoreLogin();
  // The card has gone for good, or another took its place: the connection is let go and
  // nothing is sent any more.
  void MarkLost();
  // What the card has selected, taken from the selections it accepted; a reset makes the
  // card forget it (another process's, or the service's after a process died holding the
  // card), so it is selected again before any command follows a reset or a new
  // connection. False when the card refuses it now.
  void NoteSelection(const unsigned char* command, unsigned long commandLen, const unsigned char* answer,
                     unsigned long answerLen);
  bool ReplaySelection();
  CK_RV TransmitPcsc(const unsigned char* command, unsigned long commandLen, unsigned char* answer,
                     unsigned long* answerLen);
  // The USB path of OpenDevice.
  CK_RV OpenUsb();
  CK_RV TransmitUsb(const unsigned char* command, unsigned long commandLen, unsigned char* answer,
                    unsigned long* answerLen, unsigned long timeoutMs);

  CK_RV SignRsa(CK_MECHANISM_TYPE mechanism, unsigned long keyIndex, unsigned long modulusSize,
                const unsigned char* data, unsigned long len, unsigned char* out, unsigned long* outLen,
                bool isMessage);
  CK_RV SignSm2(unsigned long keyIndex, const unsigned char* data, unsigned long len, unsigned char* out,
                unsigned long* outLen);
  // The padded block on the card: one deciphering run under the key's reference.
  CK_RV PrivateKeyOperation(uint8_t reference, const unsigned char* block, unsigned long blockLen,
                            unsigned char* answer, unsigned long* answerLen);

  // SELECT of the master file, then its erase MACed under the key; the erase's status word.
  uint16_t SendEraseCommand(const unsigned char* key, size_t keyLen);
  // A formatting command: 0, or CKR_DEVICE_ERROR for any answer but 9000.
  CK_RV SendFormatCommand(uint8_t ins, uint8_t p1, uint8_t p2, const unsigned char* data, size_t len,
                          const unsigned char* key, size_t keyLen);

  const bool useUsb_;
  // Whether commands travel wrapped in a session channel: never, for this family.
  const bool channelOn_ = false;
  SCARDCONTEXT context_ = 0;
  SCARDHANDLE card_ = 0;
  SCARD_IO_REQUEST protocolHeader_{};
  unsigned char sendArea_[kSendAreaSize] = {};
  unsigned long sendLength_ = 0;
  // Card transactions this object holds on the current handle (nested begins).
  unsigned long transactionDepth_ = 0;
  // Slot calls in progress, and whether the card transaction they asked for has begun.
  unsigned long slotDepth_ = 0;
  bool slotTransactionBegun_ = false;
  // The serial number of the card the reader held when the token was opened, and
  // whether it could be read: after any reconnection the card must be that one.
  unsigned char cardSerial_[8] = {};
  bool serialKnown_ = false;
  bool lost_ = false;
  // Whether the card the handle reaches proved to be that card since the last reset or
  // connection.
  bool verified_ = true;
  std::vector<unsigned char> selectedApplication_;
  std::vector<unsigned char> selectedFile_;

  // USB: the opened device (kept from open to close; its interface is claimed around each
  // exchange only).
  MassStorageTunnel tunnel_;
};
