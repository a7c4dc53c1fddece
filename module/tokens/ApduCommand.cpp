/*
 * Fills a card command with its own copy of the data, so the caller's buffer is not needed after
 * the call.
 */
#include "tokens/ApduCommand.h"

ApduCommand::ApduCommand(uint64_t cla, uint64_t ins, uint64_t p1, uint64_t p2, uint64_t lc,
                         const unsigned char* data, uint64_t le) {
  Set(cla, ins, p1, p2, lc, data, le);
}

void ApduCommand::Set(uint64_t cla, uint64_t ins, uint64_t p1, uint64_t p2, uint64_t lc, const unsigned char* data,
                      uint64_t le) {
  this->cla = cla;
  this->ins = ins;
  this->p1 = p1;
  this->p2 = p2;
  this->lc = lc;
  this->le = le;
  // lc is stored even when data is null; the mismatch with the empty vector then makes the
  // serialiser refuse the command.
  if (lc != 0 && data != nullptr) {
    this->data.assign(data, data + lc);
  } else {
    this->data.clear();
  }
}

void ApduCommand::SetData(const unsigned char* data, uint64_t len) {
  if (data == nullptr || len == 0) {
    this->data.clear();
    return;
  }
  this->data.assign(data, data + len);
}
