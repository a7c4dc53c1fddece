/*
 * Checks the functions that turn PKCS#11 return codes, attribute types and mechanism types into
 * text. One test sweeps whole value ranges and compares each name with the definitions parsed from
 * the system's header; the other goes through a table of single values, with vendor values, joined
 * names and gaps. The sweep is one routine for all three functions, given the upper bound, the
 * text for unknown values and the joiner of each. It needs the header at its fixed path and fails
 * without it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "api/P11Names.h"
#include "core/VendorDefs.h"

namespace {

// The sweep skips a value only when its text equals one of these exactly. If a text changed in the
// functions alone, unnamed values would be counted as named and fail.
constexpr const char* kUnknownReturnCode = "N/A (Unknown PKCS#11 error code)";
constexpr const char* kUnknownAttribute = "CKA_VENDOR_DEFINED";
constexpr const char* kUnknownMechanism = "CKM_VENDOR_DEFINEDCKM_VENDOR_DEFINED";

// The values that the system's pkcs11.h defines for every CKR_, CKA_ and CKM_ name: an
// oracle written by others, so a misspelt name or a wrong value in our tables shows up.
std::map<std::string, unsigned long> HeaderDefinitions() {
  // If the file cannot be opened the text stays empty and so does the map, which
  // CheckAgainstHeader reports.
  std::ifstream in("/usr/include/p11-kit-1/p11-kit/pkcs11.h");
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  std::map<std::string, unsigned long> defs;
  // Matches only a bracketed number with the suffix UL, such as (0x134UL). Names defined by an
  // expression or by another name are left out of the map.
  const std::regex define(R"(#define\s+(CK[RAM]_\w+)\s+\(\s*(0x[0-9a-fA-F]+|\d+)UL\s*\))");
  for (std::sregex_iterator it(all.begin(), all.end(), define), end; it != end; ++it) {
    // Base 0 lets the 0x prefix decide between hexadecimal and decimal.
    defs[(*it)[1]] = std::stoul((*it)[2], nullptr, 0);
  }
  return defs;
}

// Text without the joiner comes back as a single part; "A && B" split at " && " gives "A" and "B".
std::vector<std::string> SplitNames(const std::string& text, const std::string& joiner) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(joiner, start)) != std::string::npos; start = at + joiner.size()) {
    parts.push_back(text.substr(start, at - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

// Walks [0, last] and checks every named value against the header: each name the header
// knows must carry that value, and at least one of its names must be known there. Returns
// how many values carry a name.
int CheckAgainstHeader(const char* (*name)(CK_ULONG), unsigned long last, const char* unknown,
                       const std::string& joiner) {
  // Static, so the header is read and parsed once for all the sweeps.
  static const std::map<std::string, unsigned long> defs = HeaderDefinitions();
  EXPECT_FALSE(defs.empty()) << "pkcs11.h not readable";
  int named = 0;
  for (unsigned long value = 0; value <= last; ++value) {
    const char* text = name(value);
    // Null counts as unnamed too: CKR_OK has no text, so value 0 is not among the return codes
    // counted.
    if (text == nullptr || std::string(text) == unknown) continue;
    ++named;
    bool known = false;
    for (const std::string& part : SplitNames(text, joiner)) {
      const auto it = defs.find(part);
      // A name the header lacks is passed over as long as another name of the same value is found
      // there.
      if (it == defs.end()) continue;
      known = true;
      EXPECT_EQ(it->second, value) << part;
    }
    EXPECT_TRUE(known) << text << " is no standard name of 0x" << std::hex << value;
  }
  return named;
}

const char* Ckr(CK_ULONG v) { return CkrName(v); }
const char* Cka(CK_ULONG v) { return CkaName(v); }
const char* Ckm(CK_ULONG v) { return CkmName(v); }

// The bounds are inclusive. The exact counts catch what the comparison cannot: an entry dropped
// from a table reads as unknown and would otherwise be skipped in silence.
TEST(P11Names, StandardTablesMatchTheSystemHeader) {
  EXPECT_EQ(CheckAgainstHeader(Ckr, 0x1A1, kUnknownReturnCode, " "), 83);
  EXPECT_EQ(CheckAgainstHeader(Cka, 0x400, kUnknownAttribute, " && "), 58);
  EXPECT_EQ(CheckAgainstHeader(Ckm, 0x3000, kUnknownMechanism, " - "), 191);
}

struct NameCase {
  const char* (*function)(CK_ULONG);
  CK_ULONG value;
  const char* expected;  // nullptr: no name
};

TEST(P11Names, KnownVendorJoinedAndUnknownValues) {
  const NameCase cases[] = {
      {Ckr, CKR_OK, nullptr},
      {Ckr, CKR_CANCEL, "CKR_CANCEL"},
      {Ckr, CKR_MUTEX_NOT_LOCKED, "CKR_MUTEX_NOT_LOCKED"},
      {Ckr, CKR_VENDOR_DEFINED, "CKR_VENDOR_DEFINED"},
      {Ckr, 0x4, kUnknownReturnCode},
      {Ckr, 0x200, kUnknownReturnCode},  // newer than the tables
      {Ckr, 0x80426F87, kUnknownReturnCode},
      {Cka, CKA_CLASS, "CKA_CLASS"},
      {Cka, CKA_HAS_RESET, "CKA_HAS_RESET"},
      {Cka, 0x134, "CKA_SUBPRIME_BITS && CKA_SUB_PRIME_BITS"},
      {Cka, 0x180, "CKA_ECDSA_PARAMS && CKA_EC_PARAMS"},
      {Cka, CKA_SM2_CURVE_NAME, "CKA_SM2_CURVE_NAME"},
      {Cka, CKA_SM2_X, "CKA_SM2_X"},
      {Cka, CKA_SM2_Y, "CKA_SM2_Y"},
      {Cka, 0x80584353, "CKA_CONTAINER_NAME"},
      {Cka, 0x80584354, kUnknownAttribute},
      {Cka, CKA_ALWAYS_AUTHENTICATE, kUnknownAttribute},  // not in the tables
      {Ckm, CKM_RSA_PKCS_KEY_PAIR_GEN, "CKM_RSA_PKCS_KEY_PAIR_GEN"},
      {Ckm, CKM_SHA256_RSA_PKCS, "CKM_SHA256_RSA_PKCS"},
      {Ckm, CKM_SHA384_RSA_PKCS, kUnknownMechanism},
      {Ckm, 0x320, "CKM_CAST5_KEY_GEN - CKM_CAST128_KEY_GEN"},
      {Ckm, CKM_X9_42_DH_PARAMETER_GEN, "CKM_X9_42_DH_PARAMETER_GEN"},
      {Ckm, CKM_SM2_CRYPT, "CKM_SM2_CRYPT"},
      {Ckm, CKM_SM2_SIGN_VERIFY, "CKM_SM2_SIGN_VERIFY"},
      {Ckm, CKM_SM2_SM3_CRYPT, "CKM_SM2_SM3_CRYPT"},
      {Ckm, 0x10004, "CKM_SM2_SM3_SIGN_VERIFY"},
      {Ckm, 0x10009, kUnknownMechanism},
      {Ckm, CKM_VENDOR_DEFINED, kUnknownMechanism},
  };
  for (const NameCase& c : cases) {
    const char* got = c.function(c.value);
    if (c.expected == nullptr) {
      // Compares the pointer itself: the function must return null here, not an empty string.
      EXPECT_EQ(got, nullptr) << std::hex << c.value;
    } else {
      ASSERT_NE(got, nullptr) << std::hex << c.value;
      EXPECT_STREQ(got, c.expected) << std::hex << c.value;
    }
  }
}

}  // namespace
