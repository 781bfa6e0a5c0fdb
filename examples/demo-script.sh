#!/bin/sh
# Harmless stand-in for a real clean-up script: it only reports where it runs.
echo "demo-script.sh ran as $(id -un) in $(pwd)"
