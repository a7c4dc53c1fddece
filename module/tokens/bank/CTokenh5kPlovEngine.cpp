// The bank token's side of the card block-cipher engine: it chains CBC on the card, maps
// its 6F87 refusal to the vendor code, and can encrypt under a key it keeps itself.
#include <algorithm>
#include <cstring>

#include "crypto/WipeOnExit.h"
#include "tokens/ApduCommand.h"
#include "tokens/bank/CTokenh5kPlov.h"

namespace {

constexpr unsigned long kBlock = 16;
// Input bytes of one stored-key command, and the room its answer is read into.
constexpr unsigned long kStoredKeyPiece = 4080;
constexpr unsigned long kAnswerRoom = 4128;

}  // namespace

CK_RV CTokenh5kPlov::ProbeSsf33() { return ProbeCardEngine(0x40); }

CK_RV CTokenh5kPlov::ProbeScb2() { return ProbeCardEngine(0x42); }

CK_RV CTokenh5kPlov::WriteKeyRecord(uint8_t p1, uint8_t p2, const unsigned char* data, unsigned long len) {
  return WriteKeyComponent(p2, p1, data, len);
}

CK_RV CTokenh5kPlov::Ssf33EncryptBlocks(unsigned long keyIndex, const unsigned char* in, unsigned char* out,
                                        unsigned long len) {
  if (in == nullptr || out == nullptr || len == 0 || len % kBlock != 0) return CKR_ARGUMENTS_BAD;
  const uint8_t p1 = static_cast<uint8_t>(keyIndex * 4 + 1);
  unsigned char answer[kAnswerRoom];
  WipeOnExit wipe(answer, sizeof answer);
  for (unsigned long done = 0; done < len;) {
    const unsigned long piece = std::min(len - done, kStoredKeyPiece);
    ApduCommand command(0x00, 0x40, p1, piece / kBlock, piece, in + done, piece);
    WipeOnExit wipeCommand(command.data);
    unsigned long answerLen = sizeof answer;
    const uint16_t sw = Send(command, answer, &answerLen);
    if (sw != kSwSuccess) {
      if (sw == kSwVendorRefused) return CKR_VENDOR_6F87;
      return piece == kStoredKeyPiece || sw == kSwEngineRefused ? CKR_KEY_FUNCTION_NOT_PERMITTED : CKR_GENERAL_ERROR;
    }
    if (answerLen != piece) return CKR_GENERAL_ERROR;
    std::memcpy(out + done, answer, piece);
    done += piece;
  }
  return CKR_OK;
}
