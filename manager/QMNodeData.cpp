/*
 * Builds a two-level tree: rootNodes makes a node per map entry, and the constructor adds the
 * certificate children. The token is used only during construction and is not kept.
 */
#include "QMNodeData.h"

#include <utility>

std::vector<std::unique_ptr<QMNodeData>> QMNodeData::rootNodes(const TokenMap& tokens) {
  std::vector<std::unique_ptr<QMNodeData>> roots;
  for (const auto& [slotId, token] : tokens) {
    roots.push_back(std::make_unique<QMNodeData>(token->getSlot()->getDisplayName(), true, token.get(), slotId, "", 0));
  }
  return roots;
}

QMNodeData::QMNodeData(std::string text, bool container, const QMToken* token, CK_SLOT_ID slotId, std::string certType,
                       unsigned long certNum)
    : m_strShow(std::move(text)),
      m_container(container),
      m_slotId(slotId),
      m_certType(std::move(certType)),
      m_certNum(certNum) {
  // Certificate nodes are built with a null token, so the recursion ends here.
  if (token == nullptr) return;
  for (const auto& cert : token->getCertArray()) {
    // The child takes over the slot id because getCertIndex builds its key from slot, number and
    // kind.
    m_children.push_back(std::make_unique<QMNodeData>(cert->getDisplayName() + "-" + cert->getCertType(), false,
                                                      nullptr, slotId, cert->getCertType(), cert->getCertNum()));
  }
}
