/*
** The sleep of the retry loops (save stream service, kept here until the save
** stream's own files take it over).
*/
#pragma once

/* Sleeps the calling thread seconds whole seconds (select with no descriptors); 0 returns at once. */
void snooze(unsigned int seconds);
