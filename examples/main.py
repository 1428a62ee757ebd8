"""The main job: load the native core and show what it offers.

Run through scripts/main, which builds the module first. This grows with the
module: for now it imports varn_core and lists its public names.
"""
import varn_core

print("varn_core loaded from", varn_core.__file__)
print("public names:", ", ".join(varn_core.__all__) or "(none yet)")
