#ifndef LIBAPDU_EXPORT_H
#define LIBAPDU_EXPORT_H
#define LIBAPDU_EXPORT __attribute__((visibility("default")))
#endif
