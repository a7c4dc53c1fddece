/*
 * Wraps a counting semaphore that exists only between Init and Destroy; outside that span the
 * waiting and posting calls return -1.
 */
#include "QMSemaphore.h"

int QMSemaphore::Init(unsigned int value) {
  // A second Init without a Destroy is refused, as is a value above INT_MAX, the semaphore's
  // limit.
  if (m_sem || value > static_cast<unsigned int>(INT_MAX)) return -1;
  m_sem = std::make_unique<std::counting_semaphore<INT_MAX>>(static_cast<std::ptrdiff_t>(value));
  m_value = static_cast<int>(value);
  return 0;
}

int QMSemaphore::Destroy() {
  if (!m_sem) return -1;
  m_sem.reset();
  m_value = -1;
  return 0;
}

int QMSemaphore::Wait() {
  if (!m_sem) return -1;
  m_sem->acquire();
  // Lowered after the acquire, so a thread still waiting is not counted.
  --m_value;
  return 0;
}

int QMSemaphore::TryWait() {
  if (!m_sem || !m_sem->try_acquire()) return -1;
  --m_value;
  return 0;
}

int QMSemaphore::Post() {
  if (!m_sem) return -1;
  m_sem->release();
  ++m_value;
  return 0;
}

int QMSemaphore::GetValue(int* value) const {
  if (value == nullptr) return -1;
  *value = m_value;
  return *value;
}
