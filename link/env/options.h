/* Link core, environment (start-up and end, parameters, options, dialogs, signals).
 *
 * Link options: the option tables with their parser, and the conversions
 * between argument vectors and command-line strings. */
#ifndef VELOTRIX_LINK_ENV_OPTIONS_H
#define VELOTRIX_LINK_ENV_OPTIONS_H

#include "link/env/argv_strings.h"
#include "link/env/option_tables.h"

#endif
