#pragma once
#include <vector>

#include "common/errors/error.h"

namespace vexlo::common::errors {

// One error standing for several failures: "multierr: " followed by each failure's text and
// " | " (also after the last). Empty errors in `errs` are skipped; no failures give no error.
Error Combine(const std::vector<Error>& errs);

// One error whose text is the texts of the failures in `errs` run together without separator;
// no failures give no error.
Error Concatenated(const std::vector<Error>& errs);

}  // namespace vexlo::common::errors
