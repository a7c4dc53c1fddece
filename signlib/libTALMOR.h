/* libTALMOR: signing with the token through a small C interface.
 *
 * Calling order: SM_initialize; SM_getTokenNumber or SM_getTokenCtx; per token context
 * SM_getTokenCertificateNumber, SM_setTokenActiveCertificate,
 * SM_getTokenActiveCertificate, SM_sign, SM_verify in any order; SM_freeTokenCtx;
 * SM_uninitialize. One call at a time.
 *
 * A token context is a pointer to one element of the array SM_getTokenCtx returns
 * (release the array with free). Algorithm codes: 64 SHA-1 with RSA, 4 MD5 with RSA,
 * 0 SM2 (signing only). */
#ifndef LIBTALMOR_H
#define LIBTALMOR_H

/* The PKCS#11 types from the header of Debian's libp11-kit-dev, named by its path under
 * /usr/include: a program needs no include path of its own to use this header. */
#include <p11-kit-1/p11-kit/pkcs11.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 ready, 0 failed (also when the module was initialised already). */
int SM_initialize(void* reserved);
void SM_uninitialize(void* reserved);
/* The token's information (label first), valid until the next call; null on failure. */
CK_TOKEN_INFO* SM_name(CK_SLOT_ID* ctx);
/* Number of slots with a token; 0 on any failure. */
int SM_getTokenNumber(void);
/* Stores a malloc'd array of the slot ids with a token through out and registers them;
 * with a null out only counts. Number of slots, 0 on any failure. */
int SM_getTokenCtx(CK_SLOT_ID** out, int unused);
void SM_freeTokenCtx(CK_SLOT_ID* ctx);
/* Number of certificates on the token, -1 on failure. */
int SM_getTokenCertificateNumber(CK_SLOT_ID* ctx);
/* 1 set, -1 when the context is not registered. */
int SM_setTokenActiveCertificate(CK_SLOT_ID* ctx, int index);
/* The active certificate (DER) into buf; *len: in the size of buf, out the certificate's
 * length (a null buf only asks for the length). Certificates walked (active + 1 once
 * reached), -1 on failure or when buf is too small (*len then holds the length needed). */
int SM_getTokenActiveCertificate(CK_SLOT_ID* ctx, unsigned char* buf, int* len);
/* Signs data with the key of the active certificate (a null sig asks for the length).
 * *sigLen: in the size of sig, out the signature's length. 1 done, -1 failed. */
int SM_sign(CK_SLOT_ID* ctx, const unsigned char* data, int dataLen, int alg, unsigned char* sig, int* sigLen);
/* 1 when sig is a valid signature of data by the active certificate's key, else -1. */
int SM_verify(CK_SLOT_ID* ctx, const unsigned char* data, int dataLen, int alg, const unsigned char* sig,
              int sigLen);

/* Loading the module: 1 loaded, 0 not; the module's function list or null. */
int loadLibrary(void);
CK_FUNCTION_LIST_PTR get_func_list(void);
void print_buff(unsigned char* buffer, unsigned long length);

#ifdef __cplusplus
}
#endif

#endif
