module methodjudge

go 1.19
