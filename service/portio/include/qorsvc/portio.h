// Port I/O for the Intel configuration mechanisms of the PCI scan, through an outside port-I/O
// library (DirectIO, else WinIo) loaded at first use. Used by the scan on the server thread only.
#pragma once

#include <cstdint>

namespace qor::svc::portio {

enum class Backend { none = 0, direct_io = 1, win_io = 2 };

inline constexpr int kNotTried = -1, kFailed = 0, kReady = 1;

// Loads and initialises a library once; later calls answer the remembered result (1 or 0).
int setup();
// When ready: shuts the library down, frees it and forgets the result, so setup may run again.
void cleanup();
int setup_result();
// Forgets any result, a failed one included, and frees the library without shutting it down;
// for tests, which need a fresh back end per case.
void reset_for_tests();
Backend backend();

// A failed read gives 0; failed writes go unnoticed, as the libraries report nothing for them.
uint8_t read_byte(uint16_t port);
uint16_t read_word(uint16_t port);
uint32_t read_dword(uint16_t port);
void write_byte(uint16_t port, uint8_t value);
void write_word(uint16_t port, uint16_t value);
void write_dword(uint16_t port, uint32_t value);

}  // namespace qor::svc::portio
