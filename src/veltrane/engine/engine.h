#pragma once
// The scan-cycle engine: include this one to get all of its pieces.
#include "veltrane/engine/headline.h"
#include "veltrane/engine/health.h"
#include "veltrane/engine/records.h"
#include "veltrane/engine/status.h"
#include "veltrane/engine/utils.h"
