/*
 * Checks that Guarded turns escaping exceptions into CKR_GENERAL_ERROR but passes a returned code
 * through, and that CopyPadded fills a 32-byte field with space-padded text or refuses longer
 * text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <stdexcept>

#include "core/CopyPadded.h"
#include "api/Prologue.h"

TEST(EntryGuard, EscapingExceptionsBecomeGeneralError) {
  EXPECT_EQ(Guarded([]() -> CK_RV { throw std::bad_alloc(); }), CKR_GENERAL_ERROR);
  EXPECT_EQ(Guarded([]() -> CK_RV { throw std::runtime_error("x"); }), CKR_GENERAL_ERROR);
  // An int does not derive from std::exception, so a handler for that type alone would miss it.
  EXPECT_EQ(Guarded([]() -> CK_RV { throw 5; }), CKR_GENERAL_ERROR);
  EXPECT_EQ(Guarded([]() -> CK_RV { return CKR_PIN_INCORRECT; }), CKR_PIN_INCORRECT);
}

TEST(CopyPadded, Table) {
  struct Case {
    const char* text;
    bool ok;
    const char* field;  // expected 32 bytes
  } cases[] = {
      {"Quillmark PKCS#11 Library.", true, "Quillmark PKCS#11 Library.      "},
      {"12345678901234567890123456789012", true, "12345678901234567890123456789012"},
      {"123456789012345678901234567890123", false, "################################"},
      {"", true, "                                "},
  };
  for (const Case& c : cases) {
    // The extra byte at index 32 also catches a terminator written after a full 32-character text.
    unsigned char field[33];
    std::memset(field, '#', sizeof field);
    EXPECT_EQ(CopyPadded(field, c.text, 32), c.ok) << c.text;
    // For the refused 33-character text all 32 bytes must still be '#', so a truncated copy fails
    // here.
    EXPECT_EQ(std::memcmp(field, c.field, 32), 0) << c.text;
    EXPECT_EQ(field[32], '#') << "wrote past the field";
  }
}
