// Version of the library, for log lines and tools.
namespace larkway {
extern const char kVersion[] = "0.1.0";
}  // namespace larkway
