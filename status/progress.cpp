#include "status/progress.h"
