// Everything the operator sees and answers: the console, log handler,
// status lines and countdowns, list prompts and the exit confirmation, and
// the environment that tests replace.
#pragma once

#include "ui/clock.h"
#include "ui/console.h"
#include "ui/env.h"
#include "ui/glyphs.h"
#include "ui/interrupt.h"
#include "ui/log.h"
#include "ui/prompts.h"
#include "ui/spinner.h"
