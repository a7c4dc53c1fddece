#pragma once

#include <p11-kit/pkcs11.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Utilities/PKCS11/QMToken.h"

// A node of the token tree: a token (its display name) with one child per certificate
// (its display name and kind, "Alice-sig").
class QMNodeData {
 public:
  using TokenMap = std::map<CK_SLOT_ID, std::shared_ptr<QMToken>>;

  // One token node per token, in slot order, each with its certificate children.
  static std::vector<std::unique_ptr<QMNodeData>> rootNodes(const TokenMap& tokens);

  // With a token: one child per certificate in certificate-number order.
  QMNodeData(std::string text, bool container, const QMToken* token, CK_SLOT_ID slotId, std::string certType,
             unsigned long certNum);

  const std::vector<std::unique_ptr<QMNodeData>>& childrenNodes() const { return m_children; }
  size_t numberOfChildren() const { return m_children.size(); }
  const std::string& returnStr() const { return m_strShow; }
  bool isContainer() const { return m_container; }
  CK_SLOT_ID getSlotId() const { return m_slotId; }
  // The certificate key of a certificate node; a token node's key matches no certificate.
  std::string getCertIndex() const { return QMToken::CertKey(m_slotId, m_certNum, m_certType); }

 private:
  std::vector<std::unique_ptr<QMNodeData>> m_children;
  std::string m_strShow;
  bool m_container = false;
  CK_SLOT_ID m_slotId = 0;
  std::string m_certType;
  unsigned long m_certNum = 0;
};
