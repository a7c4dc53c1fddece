/* The dialog framework's C interface: PIN entry, transaction details, the press-confirm
 * and waiting notices, alerts over an open PIN dialog, and closing a dialog.
 *
 * Each call that opens a window returns when its request is done: the PIN dialogs and the
 * transaction and press-confirm windows when they close, the waiting window as soon as it
 * is up. The PIN dialogs return 15 when the user cancelled and 0 otherwise; the others 0.
 * Without a display no window can open: the PIN dialogs return 15, the others 0 at once.
 *
 * The PIN callbacks run on the thread that opened the dialog, while the dialog stays
 * open; from there the caller answers with FrmCloseWindow or FrmAlert. FrmCloseWindow and
 * FrmAlert act on the newest open dialog of the given slot id and may come from any
 * thread. PINs are printable ASCII and are written into the caller's buffers one byte
 * per character, without a terminating zero: by the verify dialog at most 12 bytes and
 * never more than the len given to FrmVerifyPin (its field takes no more characters), by
 * the set and change dialogs at most 8 per PIN. A PIN is 6 characters at least: a len
 * below 6 makes FrmVerifyPin return 15 at once, with no window shown. */
#ifndef BR_ROZEROZ_TM_H
#define BR_ROZEROZ_TM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Called on OK of the verify dialog with the caller's args, its PIN buffer (now holding the
 * PIN) and the PIN's length. The result is ignored. */
typedef long (*VerifyPinCallBack)(void* args, char* userPin, size_t len);
/* Called on OK of the change dialog with the caller's args and its old and new PIN
 * buffers. The result is ignored. */
typedef long (*ChangeUserPinCallBack)(void* args, char* oldPin, char* newPin);

long FrmVerifyPin(unsigned int slotId, long langId, VerifyPinCallBack callback, void* args, char* pinBuf,
                  size_t len);
long FrmSetPin(unsigned int slotId, long langId, char* newPinOut);
long FrmChangeUPin(unsigned int slotId, long langId, ChangeUserPinCallBack callback, void* args, char* oldPinBuf,
                   char* newPinBuf);
long FrmTransInfo(unsigned int slotId, long langId, const char* transInfo);
long FrmPressConfirm(const char* msg, unsigned int slotId, long langId);
long FrmWaitControll(const char* msg, unsigned int slotId, long langId);
/* flag 1: the PIN is locked; flag 2: wrong PIN, retryTimes tries left. */
long FrmAlert(unsigned int slotId, int flag, int retryTimes);
long FrmCloseWindow(unsigned int slotId);
/* Names the token in the slot (its label, UTF-8, blanks at its end not counted) in the
 * titles of the windows opened for that slot from now on; null or empty: no name. */
long FrmSetTokenName(unsigned int slotId, const char* name);

#ifdef __cplusplus
}
#endif

#endif
