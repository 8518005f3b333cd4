;; A float kernel: a damped oscillator integrated over 10 million steps.
(module
  (func (export "run") (result f64)
    (local $x f64) (local $v f64) (local $i i32)
    (local.set $x (f64.const 1))
    (local.set $i (i32.const 10000000))
    (loop $l
      (local.set $v (f64.sub (local.get $v)
                             (f64.mul (f64.const 0.001)
                                      (f64.add (local.get $x) (f64.mul (f64.const 0.01) (local.get $v))))))
      (local.set $x (f64.add (local.get $x) (f64.mul (f64.const 0.001) (local.get $v))))
      (local.set $i (i32.sub (local.get $i) (i32.const 1)))
      (br_if $l (local.get $i)))
    (f64.add (local.get $x) (f64.sqrt (f64.abs (local.get $v))))))
