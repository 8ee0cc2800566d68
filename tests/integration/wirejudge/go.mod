module wirejudge

go 1.19
