// The binding's conversions between Python objects and the core's values,
// one header for the files that use several of them. Each concept has its
// own file: object_json.h (a Python object to a JSON value and back),
// object_doc.h (an object to a PyDoc), attempt_result_reader.h (what an
// effect returned, read as an attempt result, by the live reader where it
// can), outcome_dict.h (the outcome dict), request_envelope.h (the request
// envelope) and effect_call.h (calling a synchronous effect).
#pragma once

#include "python/convert/attempt_result_reader.h"
#include "python/convert/effect_call.h"
#include "python/convert/object_doc.h"
#include "python/convert/object_json.h"
#include "python/convert/outcome_dict.h"
#include "python/convert/request_envelope.h"
