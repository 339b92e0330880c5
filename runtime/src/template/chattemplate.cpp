#include "orisona/chattemplate.h"
