#pragma once
// The evidence scanner: everything the scan cycle reads from the target and from the report
// store, in one namespace veltrane::scanner. Each concern has its own header; include this one
// to get them all.
#include "veltrane/scanner/changelog_match.h"
#include "veltrane/scanner/env.h"
#include "veltrane/scanner/files.h"
#include "veltrane/scanner/lifecycle.h"
#include "veltrane/scanner/log_health.h"
#include "veltrane/scanner/prior_reports.h"
#include "veltrane/scanner/system_health.h"
