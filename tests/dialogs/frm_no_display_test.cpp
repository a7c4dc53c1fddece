// The Frm functions where no window can open: without a display, and with a display that
// does not answer. The PIN dialogs answer 15, the others 0, and the process goes on.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "BR_ROZeroz_TM.h"
#include "DialogTestSupport.h"
#include "support/ChildProcess.h"

namespace {

using talmor::test::ChildProcess;

long NeverCalled(void*, char*, size_t) { std::abort(); }
long NeverCalledChange(void*, char*, char*) { std::abort(); }

// Every Frm function once, in a process of its own with the given display (null: none);
// the number of the first unexpected answer, 0 when all were as expected.
int AllFrmFunctions(const char* display) {
  ChildProcess child([display] {
    talmor::test::UseOnlyDisplay(display);
    char pin[31] = {}, oldPin[31] = {}, newPin[31] = {};
    const long answers[] = {
        FrmVerifyPin(1, 2052, NeverCalled, nullptr, pin, sizeof pin),
        FrmSetPin(1, 2052, pin),
        FrmChangeUPin(1, 2052, NeverCalledChange, nullptr, oldPin, newPin),
        FrmPressConfirm("common sign", 1, 2052),
        FrmTransInfo(1, 2052, "Amount:1.00"),
        FrmWaitControll("busy", 1, 2052),
        FrmAlert(1, 2, 3),
        FrmCloseWindow(1),
    };
    const long expected[] = {15, 15, 15, 0, 0, 0, 0, 0};
    for (int i = 0; i < 8; ++i) {
      if (answers[i] != expected[i]) return i + 1;
    }
    // Nothing was written into the caller's buffers.
    for (int i = 0; i < 31; ++i) {
      if (pin[i] != 0 || oldPin[i] != 0 || newPin[i] != 0) return 20;
    }
    return 0;
  });
  return child.Wait();
}

TEST(FrmWithoutDisplay, PinDialogsAnswerCancelledAndTheOthersZero) {
  EXPECT_EQ(AllFrmFunctions(nullptr), 0);
  // A display named but not there: the program cannot start and ends on its own.
  EXPECT_EQ(AllFrmFunctions(":7391"), 0);
}

}  // namespace
