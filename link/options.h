/* Link options: the option tables with their parser, and the conversions
 * between argument vectors and command-line strings. */
#ifndef VELOTRIX_LINK_OPTIONS_H
#define VELOTRIX_LINK_OPTIONS_H

#include "link/argv_strings.h"
#include "link/option_tables.h"

#endif
