/*
 * Control functions of the test double of libRedis (both platforms): tests
 * load the double by path (the same file the forwarder loads from its own
 * folder) and drive it through these exports.
 */
#ifndef LIBREDIS_DOUBLE_CONTROL_H
#define LIBREDIS_DOUBLE_CONTROL_H

#include "libredis.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Queues a message for every active subscription; the double's delivery
 * thread hands queued messages to the callbacks in order. Returns the number
 * of active subscriptions. */
LIBREDIS_API int LIBREDIS_Double_Publish(const char* data, int32_t length);
/* Waits until every queued message was delivered; 1 when idle in time. */
LIBREDIS_API int LIBREDIS_Double_WaitIdle(int32_t timeoutMs);
/* Result that LIBREDIS_SubscribeBeginEx (what = "SubscribeBeginEx") or
 * LIBREDIS_SubscribeEx ("SubscribeEx") returns from now on (0 = success). */
LIBREDIS_API void LIBREDIS_Double_SetResult(const char* what, int result);
/* Calls so far of "Init", "Free", "SubscribeBeginEx", "SubscribeEx",
 * "SubscribeEnd"; "active" gives the number of active subscriptions. */
LIBREDIS_API int LIBREDIS_Double_Count(const char* what);
/* The arguments of the last SubscribeBeginEx and SubscribeEx calls as text:
 * "host=... port=... password=... database=... channel=... mode=... size=...". */
LIBREDIS_API const char* LIBREDIS_Double_LastArguments(void);
/* Forgets counters, queued messages and configured results. */
LIBREDIS_API void LIBREDIS_Double_Reset(void);

#ifdef __cplusplus
}
#endif

#endif /* LIBREDIS_DOUBLE_CONTROL_H */
