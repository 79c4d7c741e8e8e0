// The few socket calls the test server needs, per platform.
#pragma once
#include <cstdint>
#include <string>

namespace larkway::testing::net {
constexpr uint64_t kInvalid = ~uint64_t{0};
void Startup();
// Listening socket on 127.0.0.1:port (0 = ephemeral); kInvalid on failure.
uint64_t ListenLoopback(uint16_t port, uint16_t& boundPort);
// Waits up to timeoutMs for readability of any of the handles; readable[i] set.
void WaitReadable(const uint64_t* handles, bool* readable, size_t count, int timeoutMs);
uint64_t Accept(uint64_t listener);
// Bytes read, 0 when closed, -1 on error.
int Receive(uint64_t handle, char* buffer, int size);
int SendAll(uint64_t handle, const char* data, int size);
void Close(uint64_t handle);
// Ends the sending direction only; reading goes on.
void ShutdownSend(uint64_t handle);
// Closes with a reset instead of an orderly end.
void Reset(uint64_t handle);
// Takes a listening socket out of the listening state at once.
void StopListening(uint64_t listener);
}  // namespace larkway::testing::net
