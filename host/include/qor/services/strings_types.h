// Types used in the signatures of the strings services.
#pragma once
#include <cstdint>
#include "qor/sort_control.h"

struct HKTranscoder;

// Session-encoding record of the host-kernel handle (h->sessionEncoding).
struct HKSessionEncoding {
  void* locale;               // locale handle
  int32_t encoding;           // HK_ENC_UTF8, HK_ENC_LATIN1
  int32_t reserved;
  HKTranscoder* toHKChar;     // session encoding -> host characters, may be null
  HKTranscoder* fromHKChar;   // host characters -> session encoding, may be null
};

// Encoding number of host characters themselves (converted-size target).
enum { HK_ENC_HKCHAR = 27 };
