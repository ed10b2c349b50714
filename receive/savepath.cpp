#include "receive/savepath.h"
