// Winsock's TCP/IP additions: socklen_t is the system's own.
#pragma once

#include "winsock2.h"
