#pragma once
#include "qorwin/basetypes.h"
#include "qorwin/winerror.h"
