// The backend of --simulate: the built-in board (sim_board.h) behind the library's own checks.
#pragma once

#include "board.h"

extern const Board simulatedBoard;
