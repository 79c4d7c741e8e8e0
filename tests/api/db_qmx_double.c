/* Stand-in for the platform's database library: counts DB_Init calls. */
#if defined(_WIN32)
#define EXPORT __declspec(dllexport)
#else
#define EXPORT __attribute__((visibility("default")))
#endif

static int g_calls;

EXPORT int DB_Init(void) { return ++g_calls; }
EXPORT int DB_InitCallCount(void) { return g_calls; }
