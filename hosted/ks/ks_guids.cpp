// Instantiates the streaming GUIDs the headers declare, for every user of the framework.
#include <ksguid.h>

#include <ks.h>
#include <ksmedia.h>
