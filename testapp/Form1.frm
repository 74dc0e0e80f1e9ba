varnok-form 1 Form1
control Varnok.Idec_driver Idec_driver1
    Caption = text "Idec"
end
