#!/bin/sh
# Lists the second-level headings of a report so that missing sections stand out.
grep -n '^## ' "$1"
