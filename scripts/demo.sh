#!/usr/bin/env bash
echo 'The demonstration arrives with the first end-to-end plugin.'
