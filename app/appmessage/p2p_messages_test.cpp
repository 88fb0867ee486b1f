#include "app/appmessage/appmessage.h"
