/*
 * The key-value client library "libRedis" as this project provides it: the
 * functions the forwarder calls and their call contract.
 */
#ifndef LIBREDIS_H
#define LIBREDIS_H

#include <stdint.h>

#if defined(_WIN32)
#define LIBREDIS_API __declspec(dllexport)
#else
#define LIBREDIS_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Called once for every message published on the channel, on a thread of the
 * library; returns 1. The bytes are valid only during the call. */
typedef int (*LIBREDIS_MessageCallback)(void* unused, const char* data, int32_t length, void* context);

LIBREDIS_API int LIBREDIS_Init(void);
LIBREDIS_API int LIBREDIS_Free(void);
/* Connects (AUTH with the password when not empty, SELECT of the database) and
 * stores a handle in *handle; 0 on success. */
LIBREDIS_API int LIBREDIS_SubscribeBeginEx(void** handle, const char* host, uint32_t port, const char* password,
                                           int32_t database);
/* Subscribes to the channel and calls the callback for every message until
 * LIBREDIS_SubscribeEnd; 0 on success. */
LIBREDIS_API int LIBREDIS_SubscribeEx(void* handle, const char* channel, int32_t mode, int32_t bufferSize,
                                      void* context, LIBREDIS_MessageCallback callback);
/* Ends the subscription, stops its thread and frees the handle. */
LIBREDIS_API int LIBREDIS_SubscribeEnd(void* handle);

#ifdef __cplusplus
}
#endif

#endif /* LIBREDIS_H */
